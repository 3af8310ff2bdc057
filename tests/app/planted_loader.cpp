// A program that loads a library by its bare name with the default search, which looks in the
// program's own folder first: started beside a planted library, it shows that the plant works.
#include <windows.h>

int main() {
  return ::LoadLibraryW(L"dinput8.dll") != nullptr ? 0 : 1;
}
