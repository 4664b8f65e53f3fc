// Windows' own upper-case mapping of UTF-16 units, through which its file
// systems compare names without regard to case. It is Microsoft's published
// "Windows 8 Upper Case Mapping Table", generated into windows_upcase_table.cc
// by scripts/make_windows_upcase_table.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_WINDOWS_UPCASE_TABLE_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_WINDOWS_UPCASE_TABLE_H_

namespace torv_kestrane_packaging {

// The upper-case form of `unit` in Windows' table, or `unit` itself where the
// table has none. The table is not Unicode's case mapping: dotless i, long s,
// final sigma, the micro sign and the title-case digraphs, among others, keep
// their form, so a name holding one differs from the name holding the
// capital that Unicode gives it.
char16_t WindowsUpcase(char16_t unit);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_WINDOWS_UPCASE_TABLE_H_
