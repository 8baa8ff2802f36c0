// Headless driver: runs the application's setup and command dispatcher with no
// window, one JSON request per input line, one JSON line per answer or event.
#include <cstdio>

int main() {
  std::fputs("quorvelin-headless: the command dispatcher is not built yet\n", stderr);
  return 2;
}
