// The object definition file of the shift object used by the tests: two
// published string properties (NO001 the key), an unpublished text property
// and one that belongs to company "02" only.
#ifndef SHIFT_TESTS_COMMON_SHIFTDEFINITION_H_
#define SHIFT_TESTS_COMMON_SHIFTDEFINITION_H_

namespace shift::test {

inline constexpr char kShiftDefinition[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Object ID=\"SHIFT\" Name=\"Shift\" Desc=\"Work shifts\">"
    "<HelpInfo>Reads the shift master.</HelpInfo>"
    "<PropertyList>"
    "<Property ID=\"NO001\" Name=\"Code\" Field=\"NO001\" Type=\"C\" Size=\"4\" Required=\"Y\" "
    "IsKey=\"Y\"/>"
    "<Property ID=\"NO002\" Name=\"Name\" Field=\"NO002\" Type=\"C\" Size=\"20\"/>"
    "<Property ID=\"NP004\" Name=\"Note\" Field=\"NP004\" Type=\"T\" Publish=\"N\"/>"
    "<Property ID=\"NP003\" Name=\"Extra\" Field=\"NP003\" Type=\"N\" Company=\"02\"/>"
    "</PropertyList>"
    "</Object>";

}  // namespace shift::test

#endif  // SHIFT_TESTS_COMMON_SHIFTDEFINITION_H_
