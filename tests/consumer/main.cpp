#include <iostream>

#include "meshlark/version.h"
#include "rns/bytes.h"

int main() {
  std::cout << "meshlark " << meshlark::version << " " << RNS::hexrep(RNS::to_bytes("ok")) << "\n";
  return 0;
}
