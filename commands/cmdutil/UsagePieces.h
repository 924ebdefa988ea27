#pragma once
// Usage lines printed piece by piece from the catalogue (set 1 unless a piece names another)
// and the extended help of the administration tools.
#include <initializer_list>

struct UsagePiece {
  int number;        // catalogue number
  const char* text;  // the default text
  int set = 1;
};

// "Usage: <name>" and the pieces, then a new line.
void print_usage_pieces(const char* name, std::initializer_list<UsagePiece> pieces);
// The usage line, a new line, "Options:" and two new lines, then each option's help (its pieces in a row),
// each followed by two new lines.
void print_help_pieces(const char* name, std::initializer_list<UsagePiece> usage,
                       std::initializer_list<std::initializer_list<UsagePiece>> options);

// The common pieces.
namespace usage_piece {
inline constexpr UsagePiece OPEN_BRACE{44, " {"}, CLOSE_BRACE{45, " }"}, OPEN{42, " ["},
    CLOSE{43, " ]"}, BAR{47, " |"}, HELP{46, " -H"}, QUESTION{48, " -?"}, VERSION{49, " -v"};
inline constexpr UsagePiece HELP_QUESTION{63, " -?  Provides a short usage message."},
    HELP_HELP{62, " -H  Provides extended help information."},
    HELP_VERSION{119,
                 " -v  Outputs the name of the command, release number, service level,\n     "
                 "service level date, and operating system used to build the command."};
}  // namespace usage_piece
