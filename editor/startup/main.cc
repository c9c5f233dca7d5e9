// Placeholder entry of the editor until start-up is in place.
#include <cstdio>

int main() {
  std::fputs("torve: the editor is not complete yet\n", stderr);
  return 1;
}
