// Column aligner for tab-separated help text.
//
// Text is cut into lines and each line into cells at tab characters; the text
// after a line's last tab is not part of any column. Cells at the same
// position in a run of consecutive lines that all have a cell there form a
// column, and every cell of a column is padded with blanks to the width of its
// widest cell plus the padding (at least the minimum width). Widths count
// UTF-8 characters. Lines are held back until a line without tabs ends (it
// closes every column) or until Flush.
//
// Thread safety: none; one writer belongs to one task.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vorex::cli {

class TabWriter {
public:
    // Help pages use minimum width 1, tab width 8 and padding 2. With blank
    // padding the tab width does not change the output; it is kept so the
    // settings read as a whole.
    TabWriter(std::ostream& out, int minWidth, int tabWidth, int padding);

    void Write(std::string_view text);
    // Writes every held-back line, the last one without a line break of its
    // own when the text did not end with one.
    void Flush();

private:
    struct Cell {
        std::string text;
        int width = 0;
    };
    using Line = std::vector<Cell>;

    void terminateCell();
    void endLine();
    void flushLines();
    void format(size_t line0, size_t line1);
    void writeLines(size_t line0, size_t line1);

    std::ostream& out_;
    const int minWidth_;
    const int tabWidth_;
    const int padding_;
    std::vector<Line> lines_;
    std::string cell_;         // the cell being filled
    std::vector<int> widths_;  // column widths while formatting
};

}  // namespace vorex::cli
