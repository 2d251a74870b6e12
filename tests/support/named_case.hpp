// Table cases print as their name in test output. A suite brings the printer into its own
// namespace (`using test::PrintTo;`), where GoogleTest looks for it beside the case's type.
#pragma once

#include <ostream>

namespace brivex::test {

template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

}  // namespace brivex::test
