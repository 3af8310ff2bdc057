// News lines and install paths in the scripts players write in, shared by the font tests and
// the window tests.
#pragma once

namespace vantir::test {

inline constexpr const char* kWorldNews[] = {
    "Новый регион: Пепельные топи открыты за Огненными вратами.",
    "Νέα περιοχή: οι Στάχτινοι Βάλτοι ανοίγουν πέρα από την Πύλη της Φλόγας.",
    "Vùng đất mới: Đầm Lầy Tro đã mở cửa phía sau Cổng Lửa.",
    "新区域：灰烬沼泽已在烈焰之门外开放。",
    "新エリア：灰の湿原が炎の門の先に開かれました。",
};

inline constexpr const char* kCyrillicFolder = "Пользователь";
inline constexpr const char* kChineseFolder = "玩家的游戏";

}  // namespace vantir::test
