#include "support/GatewayConfigU.h"

#include <cstdio>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Env.h"
#include "platform/Error.h"
#include "platform/Profile.h"
#include "support/AlertLog.h"
#include "support/StrUtils.h"

namespace shift {
namespace {

// Constant-initialised, so it exists before any dynamic initialisation of
// the module runs and is destroyed after everything that was. Clang before
// 15 cannot constant-initialise libstdc++'s std::string; the earliest
// initialisation priority gives it the same place in the order there.
#if defined(__clang__) && __clang_major__ < 15
__attribute__((init_priority(101))) TGatewayConfig g_gateway_config;
#else
// constinit makes the build fail if a member is added that cannot be initialised at compile time.
constinit TGatewayConfig g_gateway_config;
#endif

// The cast drops the bits shifted above the low eight: 0x61 by 1 gives 0x30 | 0x3080, cut to 0xB0.
uint8_t RotateRight(uint8_t b, unsigned n) {
  n %= 8;
  return n == 0 ? b : static_cast<uint8_t>((b >> n) | (b << (8 - n)));
}

// Undoes RotateRight for the same `n`: 0xB0 by 1 gives 0x61 again.
uint8_t RotateLeft(uint8_t b, unsigned n) {
  n %= 8;
  return n == 0 ? b : static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}

// Takes both letter cases, although EncodePassword writes upper case; -1 marks any other
// character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An [Options] key read as a 64-bit number; absent or no number: the
// default, as every key of a profile; out of [low, high]: the default and a
// line in the exception report.
int64_t ReadBudget(const TIniFile& ini, const char* key, int64_t fallback, int64_t low, int64_t high) {
  const std::string* text = ini.ReadRaw("Options", key);
  int64_t value;
  if (text == nullptr || !TryStrToInt64(*text, &value)) return fallback;
  if (value >= low && value <= high) return value;
  const EConvertError error("[Options] " + std::string(key) + "=" + *text + " is outside " + std::to_string(low) +
                            ".." + std::to_string(high) + "; the default " + std::to_string(fallback) +
                            " is used");
  WriteExceptionReport(&error, "GatewayConfig", "");
  return fallback;
}

}  // namespace

TGatewayConfig* const GatewayConfig = &g_gateway_config;

void TGatewayConfig::LoadFromFile(const std::string& file_name) {
  // Without this test a missing file would reach ReadFromIni, which overwrites the values already
  // held.
  if (!Env::Default()->FileExists(file_name)) return;
  TIniFile ini(file_name);
  ReadFromIni(&ini);
}

void TGatewayConfig::ReadFromIni(const TIniFile* ini) {
  if (ini == nullptr) return;
  AutoTrunc = ini->ReadBool("Options", "AutoTrunc", true);
  KeepLog = ini->ReadBool("Options", "KeepLog", true);
  HelpFile = ini->ReadString("Options", "HelpFile", "VostrelHelp.pdf");
  Provider = ini->ReadString("Connection", "Provider", "");
  ServiceName = ini->ReadString("COM Server", "ServiceName", "127.0.0.1");
  UseMsg = ini->ReadBool("MobileMsgSetting", "UseMsg", false);
  SN = ini->ReadString("MobileMsgSetting", "SN", "");
  Baud = ini->ReadString("MobileMsgSetting", "Baud", "9600");
  ConStr = ini->ReadString("MobileMsgSetting", "ConStr", "");
  Port = ini->ReadString("MobileMsgSetting", "Port", "COM1");
  DB = ini->ReadString("MobileMsgSetting", "DB", "");
  DeleteSendBox = ini->ReadBool("MobileMsgSetting", "DeleteSendBox", false);
  DeleteGetBox = ini->ReadBool("MobileMsgSetting", "DeleteGetBox", false);
  DeleteSendBoxNumType = ini->ReadInteger("MobileMsgSetting", "DeleteSendBoxNumType", 0);
  DeleteGetBoxNumType = ini->ReadInteger("MobileMsgSetting", "DeleteGetBoxNumType", 0);
  DeleteGetBoxNum = ini->ReadString("MobileMsgSetting", "DeleteGetBoxNum", "10000");
  DeleteSendBoxNum = ini->ReadString("MobileMsgSetting", "DeleteSendBoxNum", "10000");
  MaxLength = ini->ReadInteger("MobileMsgSetting", "MaxLength", 140);
  UseMail = ini->ReadBool("MailSetting", "UseMail", false);
  // The budgets: a value out of its range, negative included, is the
  // default, and says so in the exception report.
  CommandTimeout = static_cast<int32_t>(ReadBudget(*ini, "CommandTimeout", 30, 0, 86400));
  MaxRequestBytes = ReadBudget(*ini, "MaxRequestBytes", 16 << 20, 1, int64_t{1} << 30);
  MaxElements = static_cast<int32_t>(ReadBudget(*ini, "MaxElements", 2000000, 1, 100000000));
  MaxAttributes = static_cast<int32_t>(ReadBudget(*ini, "MaxAttributes", 1000, 1, 1000000));
  MaxSections = static_cast<int32_t>(ReadBudget(*ini, "MaxSections", 1000, 1, 1000000));
  MaxNames = static_cast<int32_t>(ReadBudget(*ini, "MaxNames", 10000, 1, 1000000));
  MaxResponseBytes = ReadBudget(*ini, "MaxResponseBytes", int64_t{256} << 20, 1, int64_t{1} << 32);
  MaxTempBytes = ReadBudget(*ini, "MaxTempBytes", int64_t{256} << 20, 1, int64_t{1} << 40);
  AllowPrivilegedLogin = ini->ReadBool("Options", "AllowPrivilegedLogin", false);
}

std::string EncodePassword(const std::string& text) {
  // Both cases produce a temporary string, which the reference keeps alive until the function
  // returns.
  const std::string& plain = text.empty() ? std::string(kEmptyPasswordMarker) : text;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(plain.size() * 2);
  for (size_t i = 0; i < plain.size(); ++i) {
    // The index starts at 0, hence i + 1. For "abc" the rotations are 1, 2 and 3, giving B0, 98
    // and 6C; the eighth byte is not rotated.
    const uint8_t b = RotateRight(static_cast<uint8_t>(plain[i]), static_cast<unsigned>((i + 1) % 8));
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string DecodePassword(const std::string& text) {
  std::string plain;
  plain.reserve(text.size() / 2);
  // Here `i` counts pairs from 1, and the bound admits whole pairs only: five digits give two
  // rounds.
  for (size_t i = 1; 2 * i <= text.size(); ++i) {
    const std::string pair = text.substr(2 * i - 2, 2);
    const int hi = HexDigit(pair[0]);
    const int lo = HexDigit(pair[1]);
    if (hi < 0 || lo < 0) {
      // The error is built for the report and never thrown. The first bad pair ends the decoding,
      // and the bytes decoded so far are discarded.
      const EConvertError error("'$" + pair + "' is not a valid integer value");
      WriteExceptionReport(&error, EncodePassword("DecodeSQLSa"),
                           codepage::Local("解析 Sa 时发生错误!"));
      return kPasswordErrorMarker;
    }
    plain += static_cast<char>(RotateLeft(static_cast<uint8_t>(hi * 16 + lo), static_cast<unsigned>(i % 8)));
  }
  return plain == kEmptyPasswordMarker ? std::string() : plain;
}

// "Password=B0986C;User=x" becomes "Password=abc;User=x;". A value that does not decode is
// replaced by kPasswordErrorMarker, so the caller gets a usable string with that text as the
// password. Without a "Password" item, the empty value adds none.
std::string DecodeConnectionPassword(const std::string& conn) {
  return SetItemValue(DecodePassword(GetItemValue(conn, "Password")), conn, "Password");
}

}  // namespace shift
