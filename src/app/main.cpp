// Desktop entry point. The window shell is built on top of the core library.
#include <cstdio>

int main() {
  std::fputs("quorvelin: the window shell is not built yet\n", stderr);
  return 2;
}
