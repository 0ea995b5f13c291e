// The browser's colours and styles, fixed at start-up and only read after.
#pragma once

#include "platform/style.hpp"

namespace vup::tui {

extern const platform::Color secondaryColor;  // "241"
extern const platform::Color dimColor;        // "245"

extern const platform::Style TitleStyle;             // the title
extern const platform::Style IDStyle;                // IDs of rows other than the cursor row
extern const platform::Style IDStyleSelected;        // the ID on the cursor row
extern const platform::Style DateTimeStyle;          // dates of other rows; the position line
extern const platform::Style DateTimeStyleSelected;  // the date on the cursor row
extern const platform::Style ContentStyle;           // previews of other rows
extern const platform::Style ContentStyleSelected;   // the preview on the cursor row
extern const platform::Style CursorStyle;            // the cursor mark
extern const platform::Style HelpStyle;              // the help line
extern const platform::Style NoResultsStyle;         // the empty-list text

}  // namespace vup::tui
