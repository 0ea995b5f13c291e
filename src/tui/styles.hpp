// The browser's colours and styles, fixed at start-up and only read after.
#pragma once

#include "term/style.hpp"

namespace vup::tui {

extern const term::Color secondaryColor;  // "241"
extern const term::Color dimColor;        // "245"

extern const term::Style TitleStyle;             // the title
extern const term::Style IDStyle;                // IDs of rows other than the cursor row
extern const term::Style IDStyleSelected;        // the ID on the cursor row
extern const term::Style DateTimeStyle;          // dates of other rows; the position line
extern const term::Style DateTimeStyleSelected;  // the date on the cursor row
extern const term::Style ContentStyle;           // previews of other rows
extern const term::Style ContentStyleSelected;   // the preview on the cursor row
extern const term::Style CursorStyle;            // the cursor mark
extern const term::Style HelpStyle;              // the help line
extern const term::Style NoResultsStyle;         // the empty-list text

}  // namespace vup::tui
