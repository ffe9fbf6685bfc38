// "GatewayConfig.ini": read by the profile reader into a configuration
// record, its connection string through DecodeConnectionPassword and the
// trace form that hides the password. The scrambler must give back what it
// scrambled.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/DataController.h"
#include "platform/Profile.h"
#include "support/GatewayConfigU.h"
#include "tests/fuzz/FuzzInstall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace shift;
  fuzz::Installation::Get();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TIniFile ini = TIniFile::FromText(text);
  TGatewayConfig config;
  config.ReadFromIni(&ini);
  DecodeConnectionPassword(config.Provider);
  ConnectionTextForTrace(config.Provider);
  const std::string& plain = config.Provider;
  const std::string back = DecodePassword(EncodePassword(plain));
  if (back != (plain == kEmptyPasswordMarker ? std::string() : plain)) {
    std::fprintf(stderr, "the password scrambler lost the text [%s]: [%s]\n", plain.c_str(), back.c_str());
    std::abort();
  }
  return 0;
}
