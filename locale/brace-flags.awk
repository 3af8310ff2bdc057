# Marks every message with a {named} placeholder as python-brace-format, the flag that makes
# msgfmt --check compare the placeholders of each translation with its English text. xgettext
# does not set it for C++ sources itself. Needs the entries unwrapped (xgettext --no-wrap).
/^msgid "/ && /\{[a-z_]+\}/ && !flagged { print "#, python-brace-format" }
{ flagged = /^#, .*python-brace-format/; print }
