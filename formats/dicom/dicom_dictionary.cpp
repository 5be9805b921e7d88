// The part of the data dictionary the reader needs: VRs of the elements that
// describe the picture and of the common identifying elements, so implicit-VR
// files give numbers and sequences their meaning. Any other tag is "xs".
#include <algorithm>
#include <array>

#include "formats/dicom/dicom_layout.h"

namespace lumastamp::formats::dicom::detail {

namespace {

// vr holds the two letters and the string literal's terminating zero, hence three chars.
struct Entry {
  std::uint32_t tag;  // group << 16 | element
  char vr[3];
};

// Sorted by tag.
constexpr Entry kDictionary[] = {
    {0x00020001, "OB"}, {0x00020002, "UI"}, {0x00020003, "UI"}, {0x00020010, "UI"}, {0x00020012, "UI"},
    {0x00020013, "SH"}, {0x00020016, "AE"}, {0x00080005, "CS"}, {0x00080008, "CS"}, {0x00080012, "DA"},
    {0x00080013, "TM"}, {0x00080016, "UI"}, {0x00080018, "UI"}, {0x00080020, "DA"}, {0x00080021, "DA"},
    {0x00080022, "DA"}, {0x00080023, "DA"}, {0x00080030, "TM"}, {0x00080031, "TM"}, {0x00080032, "TM"},
    {0x00080033, "TM"}, {0x00080050, "SH"}, {0x00080060, "CS"}, {0x00080064, "CS"}, {0x00080070, "LO"},
    {0x00080080, "LO"}, {0x00080090, "PN"}, {0x00081010, "SH"}, {0x00081030, "LO"}, {0x00081032, "SQ"},
    {0x0008103E, "LO"}, {0x00081040, "LO"}, {0x00081090, "LO"}, {0x00081110, "SQ"}, {0x00081111, "SQ"},
    {0x00081115, "SQ"}, {0x00081120, "SQ"}, {0x00081140, "SQ"}, {0x00081150, "UI"}, {0x00081155, "UI"},
    {0x00081199, "SQ"}, {0x00082111, "ST"}, {0x00082112, "SQ"}, {0x00089215, "SQ"}, {0x00100010, "PN"},
    {0x00100020, "LO"}, {0x00100030, "DA"}, {0x00100040, "CS"}, {0x00101010, "AS"}, {0x00101020, "DS"},
    {0x00101030, "DS"}, {0x00180015, "CS"}, {0x00180050, "DS"}, {0x00180060, "DS"}, {0x00180080, "DS"},
    {0x00180081, "DS"}, {0x00180083, "DS"}, {0x00180084, "DS"}, {0x00180087, "DS"}, {0x00180088, "DS"},
    {0x00181020, "LO"}, {0x00181030, "LO"}, {0x00181100, "DS"}, {0x00181110, "DS"}, {0x00181111, "DS"},
    {0x00181120, "DS"}, {0x00181130, "DS"}, {0x00181140, "CS"}, {0x00181150, "IS"}, {0x00181151, "IS"},
    {0x00181152, "IS"}, {0x00181160, "SH"}, {0x00181170, "IS"}, {0x00181210, "SH"}, {0x00185100, "CS"},
    {0x00186011, "SQ"}, {0x0020000D, "UI"}, {0x0020000E, "UI"}, {0x00200010, "SH"}, {0x00200011, "IS"},
    {0x00200012, "IS"}, {0x00200013, "IS"}, {0x00200020, "CS"}, {0x00200032, "DS"}, {0x00200037, "DS"},
    {0x00200052, "UI"}, {0x00201040, "LO"}, {0x00201041, "DS"}, {0x00209221, "SQ"}, {0x00209222, "SQ"},
    {0x00280002, "US"}, {0x00280004, "CS"}, {0x00280006, "US"}, {0x00280008, "IS"}, {0x00280009, "AT"},
    {0x00280010, "US"}, {0x00280011, "US"}, {0x00280030, "DS"}, {0x00280034, "IS"}, {0x00280100, "US"},
    {0x00280101, "US"}, {0x00280102, "US"}, {0x00280103, "US"}, {0x00281050, "DS"}, {0x00281051, "DS"},
    {0x00281052, "DS"}, {0x00281053, "DS"}, {0x00281054, "LO"}, {0x00281055, "LO"}, {0x00281201, "OW"},
    {0x00281202, "OW"}, {0x00281203, "OW"}, {0x00282110, "CS"}, {0x00282112, "DS"}, {0x00283010, "SQ"},
    {0x00400260, "SQ"}, {0x00400275, "SQ"}, {0x0040A043, "SQ"}, {0x0040A730, "SQ"}, {0x00540016, "SQ"},
    {0x00540220, "SQ"}, {0x00880200, "SQ"}, {0x52009229, "SQ"}, {0x52009230, "SQ"}, {0xFFFEE000, "!!"},
    {0xFFFEE00D, "!!"}, {0xFFFEE0DD, "!!"},
};

// Compile-time check that tags strictly increase, which also rules out duplicates; the
// static_assert below stops the build otherwise.
constexpr bool IsSorted() {
  for (std::size_t i = 1; i < std::size(kDictionary); ++i)
    if (kDictionary[i - 1].tag >= kDictionary[i].tag) return false;
  return true;
}
static_assert(IsSorted(), "LookUpVr relies on binary search");

}  // namespace

// Any tag missing from the table gives a default Vr, which reads "xs".
Vr LookUpVr(std::uint16_t group, std::uint16_t element) {
  // Every group's element 0000 is its length.
  if (element == 0 && group != kItemGroup) return Vr{{'U', 'L'}};
  // For example, group 0x0028 and element 0x0010 form 0x00280010, which the table lists as "US".
  const std::uint32_t tag = (std::uint32_t(group) << 16) | element;
  // lower_bound finds the first entry not below the tag; the next line still needs an exact match.
  const auto* found = std::lower_bound(std::begin(kDictionary), std::end(kDictionary), tag,
                                       [](const Entry& entry, std::uint32_t t) { return entry.tag < t; });
  // Past the end or a different tag means the tag is unknown.
  if (found == std::end(kDictionary) || found->tag != tag) return Vr{};
  return Vr{{found->vr[0], found->vr[1]}};
}

bool HasLongLength(Vr vr) {
  // Compares the VR's two letters with each listed name in turn; "xs", "!!" and anything else not
  // listed give false.
  static constexpr const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  return std::any_of(std::begin(kLong), std::end(kLong), [&](const char* name) { return vr.Is(name); });
}

int ElementSize(Vr vr) {
  // Checked in turn; "xs" and every text VR fall through to 1.
  if (vr.Is("SS") || vr.Is("US")) return 2;
  if (vr.Is("UL") || vr.Is("SL") || vr.Is("FL")) return 4;
  if (vr.Is("FD")) return 8;
  return 1;
}

}  // namespace lumastamp::formats::dicom::detail
