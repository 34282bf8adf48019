// Build-time command: prints the installer product code of the current version.
#include <cstring>
#include <iostream>

#include "core/product_version.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--product-code") != 0) {
    std::cerr << "usage: product-code --product-code\n";
    return 1;
  }
  std::cout << quorvan::braced_upper_guid(quorvan::msi_product_code(quorvan::current_version())) << "\n";
  return 0;
}
