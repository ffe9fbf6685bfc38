// The gateway configuration: the host's "GatewayConfig.ini", read into one
// shared record, and the scrambler of the password in its connection
// string.
//
//   [Options]           AutoTrunc (bool, default 1), KeepLog (bool, 1),
//                       HelpFile ("VostrelHelp.pdf"),
//                       CommandTimeout (int, 30: seconds a statement may
//                       run; 0 for no deadline),
//                       MaxRequestBytes (int, 16777216: the largest request
//                       text an input pool reads),
//                       MaxElements (int, 2000000), MaxAttributes (int,
//                       1000: per element), MaxSections (int, 1000:
//                       distinct section names), MaxNames (int, 10000:
//                       distinct element, attribute and processing-
//                       instruction names at every depth): what the parse
//                       of one request may build; MaxResponseBytes (int,
//                       268435456: the largest response text of one
//                       request), MaxTempBytes (int, 268435456: what the
//                       SQLite engine's temporary files of the process may
//                       hold together). Every one is read as a 64-bit
//                       number; one outside its range (CommandTimeout
//                       0..86400, MaxTempBytes 1..2^40, MaxRequestBytes
//                       1..2^30, MaxResponseBytes 1..2^32, the others from 1)
//                       is the default, with a line in the exception report
//   [Connection]        Provider: the complete connection string, whose
//                       "Password" item is scrambled (EncodePassword)
//   [COM Server]        ServiceName ("127.0.0.1")
//   [MobileMsgSetting]  UseMsg (bool, 0), SN, Baud ("9600"), ConStr,
//                       Port ("COM1"), DB, DeleteSendBox (bool, 0),
//                       DeleteGetBox (bool, 0), DeleteSendBoxNumType (int, 0),
//                       DeleteGetBoxNumType (int, 0), DeleteGetBoxNum
//                       ("10000"), DeleteSendBoxNum ("10000"),
//                       MaxLength (int, 140)
//   [MailSetting]       UseMail (bool, 0)
//
// The library itself uses Provider, KeepLog, AutoTrunc, CommandTimeout and
// the request limits; the other keys belong to the host and are only
// carried.
#ifndef SHIFT_SUPPORT_GATEWAYCONFIGU_H_
#define SHIFT_SUPPORT_GATEWAYCONFIGU_H_

#include <cstdint>
#include <string>

namespace shift {

class TIniFile;

// The text an empty password is scrambled as.
inline constexpr const char kEmptyPasswordMarker[] = "VK_Say_NoPassWord_ThePassWordIsEmpty";
// What DecodePassword answers for a text that is no scrambled password.
inline constexpr const char kPasswordErrorMarker[] = "VK_Say_Password_Error";

// One field per key of the file. A new record holds false, empty text and 0
// everywhere; the defaults of the table above apply only when a file is
// read and lacks the key.
class TGatewayConfig {
 public:
  bool AutoTrunc = false;
  bool KeepLog = false;
  std::string HelpFile;
  std::string Provider;
  std::string ServiceName;
  bool UseMsg = false;
  std::string SN;
  std::string Baud;
  std::string ConStr;
  std::string Port;
  std::string DB;
  bool DeleteSendBox = false;
  bool DeleteGetBox = false;
  int32_t DeleteSendBoxNumType = 0;
  int32_t DeleteGetBoxNumType = 0;
  std::string DeleteGetBoxNum;
  std::string DeleteSendBoxNum;
  int32_t MaxLength = 0;
  bool UseMail = false;
  int32_t CommandTimeout = 0;
  bool AllowPrivilegedLogin = false;
  int64_t MaxRequestBytes = 0;
  int32_t MaxElements = 0;
  int32_t MaxAttributes = 0;
  int32_t MaxSections = 0;
  int32_t MaxNames = 0;
  int64_t MaxResponseBytes = 0;
  int64_t MaxTempBytes = 0;

  // Reads the file anew when it exists; a missing file leaves every field as
  // it was. A file that exists but cannot be read gives every default.
  void LoadFromFile(const std::string& file_name);
  // Overwrites every field from `ini`; does nothing when `ini` is null.
  void ReadFromIni(const TIniFile* ini);
};

// The library's single configuration record. Never null: it exists for the
// whole life of the module (ready before any other unit of the library is
// initialised, destroyed after all of them). Not locked.
extern TGatewayConfig* const GatewayConfig;

// The scrambled form of `text`: every byte, at position i counted from 1,
// rotated right by (i mod 8) bits and written as two upper-case hexadecimal
// digits. An empty text is scrambled as kEmptyPasswordMarker.
// EncodePassword("abc") == "B0986C".
std::string EncodePassword(const std::string& text);

// The plain text of a scrambled one; empty for the scrambled empty
// password. A last odd digit is ignored. A pair that is not two hexadecimal
// digits gives kPasswordErrorMarker and writes an exception report; nothing
// is raised.
std::string DecodePassword(const std::string& text);

// `conn` with the value of its first "Password" item (name compared without
// letter case) unscrambled and written back as "Password=<plain>"; the
// item is removed when the plain password is empty. The items come back
// joined with ";" after each.
std::string DecodeConnectionPassword(const std::string& conn);

}  // namespace shift

#endif  // SHIFT_SUPPORT_GATEWAYCONFIGU_H_
