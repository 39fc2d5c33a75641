// Where a window's controls go on the terminal: dialog units into cells, controls widened where
// their text needs it, and a layout larger than the screen squeezed to fit.
#pragma once

#include "../Window.h"

#include <utility>
#include <vector>

namespace win16::user::tty {

// A rectangle of character cells.
struct Cells {
    int row = 0, col = 0, height = 0, width = 0;
    bool contains(int r, int c) const { return r >= row && r < row + height && c >= col && c < col + width; }
};

// A rectangle in dialog pixels as cells, from the cell at (origin_row, origin_col).
Cells cells_of(const RECT& r, int origin_row, int origin_col);

// How a dialog or box larger than the screen is shown: first without the blank rows of
// its layout (the longest runs of them first), so that every control keeps its size and
// its text; if that is not enough, through a view that scrolls to the focused control.
struct Fit {
    std::vector<int> row_of; // each layout row's row in the squeezed layout, -1 when dropped
    int rows = 0, cols = 0;  // the squeezed layout's size
    int view_rows = 0, view_cols = 0;
};

Fit fit_layout(const std::vector<std::pair<Window*, Cells>>& placed, int rows, int cols, int room_rows, int room_cols);

// The visible children of `parent` and the cells each takes, inside `clip`.
std::vector<std::pair<Window*, Cells>> layout(Window& parent, int origin_row, int origin_col, const Cells& clip);

} // namespace win16::user::tty
