/*
 * Defines the browser's colours and styles as namespace-level constants, which the view code picks
 * from for each part of the screen, with a separate variant for the cursor row.
 */
#include "tui/styles.hpp"

namespace vup::tui {

using term::Color;
using term::Style;

// The two shared colours must stay above the styles that read them, because objects in one source
// file are initialized from top to bottom.
const Color secondaryColor{"241"};
const Color dimColor{"245"};

// Each style is built from an empty one; none is derived from another.
const Style TitleStyle = Style().Bold(true).Foreground(Color{"213"});
const Style IDStyle = Style().Bold(true).Foreground(Color{"82"});
const Style IDStyleSelected = Style().Bold(true).Foreground(Color{"154"});
const Style DateTimeStyle = Style().Foreground(Color{"244"});
const Style DateTimeStyleSelected = Style().Foreground(Color{"250"});
const Style ContentStyle = Style().Foreground(dimColor);
const Style ContentStyleSelected = Style().Foreground(Color{"252"});
const Style CursorStyle = Style().Bold(true).Foreground(Color{"212"});
const Style HelpStyle = Style().Foreground(secondaryColor).MarginTop(1);
const Style NoResultsStyle = Style().Italic(true).Foreground(secondaryColor).MarginTop(1);

}  // namespace vup::tui
