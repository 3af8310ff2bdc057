# Writes a resource script that makes a PNG picture the program's first icon (cmake -P with
# INPUT, the PNG, and OUTPUT, the .rc file). Windows reads PNG-compressed icon images directly,
# so the icon is the PNG itself (RT_ICON 1) plus the group directory that names it
# (RT_GROUP_ICON 1, the "{program},0" of a shortcut's IconLocation).
file(READ "${INPUT}" signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "${INPUT} is not a PNG file")
endif()
# IHDR: width and height as big-endian 32-bit numbers at offsets 16 and 20.
file(READ "${INPUT}" header OFFSET 16 LIMIT 8 HEX)
string(SUBSTRING "${header}" 0 8 width_hex)
string(SUBSTRING "${header}" 8 8 height_hex)
math(EXPR width "0x${width_hex}")
math(EXPR height "0x${height_hex}")
file(SIZE "${INPUT}" bytes)
# The directory keeps sizes in one byte each; 0 stands for 256 and more.
foreach(side width height)
  if(${side} GREATER_EQUAL 256)
    set(${side} 0)
  endif()
endforeach()
math(EXPR size_word "${width} + ${height} * 256")
file(TO_CMAKE_PATH "${INPUT}" png)
# GRPICONDIR: reserved, type 1 (icon), one entry; GRPICONDIRENTRY: width and height bytes, no
# palette, one plane, 32 bits per pixel, the data size (a 32-bit "L" value) and the RT_ICON id.
file(WRITE "${OUTPUT}" "1 3 \"${png}\"
1 14
BEGIN
  0, 1, 1, ${size_word}, 0, 1, 32, ${bytes}L, 1
END
")
