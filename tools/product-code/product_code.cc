// Build-time command: prints the installer product code of the current version, or the
// product's upgrade code.
#include <cstring>
#include <iostream>
#include <string>

#include "core/product_version.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  quorvan::keep_standard_output_bytes();
  if (argc == 2 && std::strcmp(argv[1], "--product-code") == 0) {
    std::cout << quorvan::braced_upper_guid(quorvan::msi_product_code(quorvan::current_version())) << "\n";
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--upgrade-code") == 0) {
    std::cout << quorvan::braced_upper_guid(std::string(quorvan::MSI_UPGRADE_CODE)) << "\n";
    return 0;
  }
  std::cerr << "usage: product-code --product-code | --upgrade-code\n";
  return 1;
}
