// XMP packets as text: reading a property and setting the rights notice,
// with the rest of the packet kept as it was.
#pragma once

#include <string>

namespace lumastamp::formats::metadata {

// The XMP packet with dc:rights set (a new packet when it is empty).
std::string WithXmpRights(const std::string& packet, const std::string& text);
// The first value of an XMP property given as element or attribute
// ("dc:creator", "aux:Lens"), entities decoded; "" when absent.
std::string XmpValue(const std::string& packet, const std::string& property);

}  // namespace lumastamp::formats::metadata
