// Prints the scrambled form of a password for the "Password" item of the
// connection string in GatewayConfig.ini:
//   shift-scramble PASSWORD
#include <cstdio>
#include <string>

#include "support/GatewayConfigU.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shift-scramble PASSWORD\n");
    return 2;
  }
  std::printf("%s\n", shift::EncodePassword(argv[1]).c_str());
  return 0;
}
