// The replaceable texts of the library. Each has a key and a default; an
// optional resource file beside the module replaces the defaults without a
// rebuild. The file is the module's file name with its extension replaced
// by ".res.ini" (".../Modi/Shift.so" -> ".../Modi/Shift.res.ini"), an
// initialisation file with the section [Strings] and one key per text,
// named as the enumeration values below (NotImplemented, NodeNameRequired,
// DataSetNotAssigned, NodeNameInvalid), values in the system code page. A
// missing or broken file, a missing key or an empty value leaves the
// default.
#ifndef SHIFT_SUPPORT_RESOURCES_H_
#define SHIFT_SUPPORT_RESOURCES_H_

#include <string>

namespace shift {

enum class TResString {
  NotImplemented,     // "Please implement the function: [Class=%s, function=%s] !"
  NodeNameRequired,   // "the nodeName is required !"
  DataSetNotAssigned, // "The DataSet isnot assigned!"
  NodeNameInvalid,    // "The node name is invalid!"
};

// The text in use for `id` (the file's value when it has one, else the
// default). The file is read once, on first use.
const std::string& LoadResString(TResString id);

// "Please implement the function: [Class=<class_name>, function=<function>] !"
// with the text in use filled in.
std::string NotImplementedMessage(const std::string& class_name, const std::string& function);

// Forgets the texts read so far, so that the next call reads the file again.
void ReloadResStrings();

}  // namespace shift

#endif  // SHIFT_SUPPORT_RESOURCES_H_
