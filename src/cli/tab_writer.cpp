/*
 * Aligns tab-separated text by holding lines as cells until their columns are complete. Write cuts
 * the text; flushLines then starts format, which recurses one column deeper per level with widths_
 * as the stack of widths chosen so far, and writeLines prints lines whose columns are settled.
 * After a flush one empty line remains.
 */
#include "cli/tab_writer.h"

#include <algorithm>
#include <ostream>

namespace vorex::cli {

namespace {

int runeCount(std::string_view s) {
    int n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" counts as 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

TabWriter::TabWriter(std::ostream& out, int minWidth, int tabWidth, int padding)
    : out_(out), minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), lines_(1) {}

void TabWriter::terminateCell() {
    Cell c;
    c.width = runeCount(cell_);
    c.text = std::move(cell_);
    cell_.clear();
    lines_.back().push_back(std::move(c));
}

void TabWriter::Write(std::string_view text) {
    for (char ch : text) {
        switch (ch) {
            case '\t':
            case '\v': terminateCell(); break;
            case '\n':
            case '\f': {
                terminateCell();
                size_t ncells = lines_.back().size();
                lines_.emplace_back();
                // A line with a single cell closes every column, so nothing held
                // back can change any more.
                if (ch == '\f' || ncells == 1) flushLines();
                break;
            }
            default: cell_ += ch;
        }
    }
}

void TabWriter::Flush() {
    if (!cell_.empty()) terminateCell();
    flushLines();
}

void TabWriter::flushLines() {
    format(0, lines_.size());
    // One empty line must remain because terminateCell appends to lines_.back().
    lines_.assign(1, Line{});
    widths_.clear();
}

void TabWriter::format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
        // The last cell of a line belongs to no column, so a line needs at least column + 2 cells
        // to take part.
        if (column + 1 >= lines_[cur].size()) continue;
        // A cell in this column starts a block: print the lines before it.
        writeLines(line0, cur);
        line0 = cur;
        int width = minWidth_;
        for (; cur < line1; ++cur) {
            const Line& line = lines_[cur];
            if (column + 1 >= line.size()) break;
            width = std::max(width, line[column].width + padding_);
        }
        widths_.push_back(width);
        format(line0, cur);
        widths_.pop_back();
        line0 = cur;
        if (cur == line1) break;
    }
    writeLines(line0, line1);
}

void TabWriter::writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
        const Line& line = lines_[i];
        for (size_t j = 0; j < line.size(); ++j) {
            const Cell& c = line[j];
            out_ << c.text;
            if (j < widths_.size()) out_ << std::string(std::max(0, widths_[j] - c.width), ' ');
        }
        // The last held line is the unfinished one, so its break has not been read yet.
        if (i + 1 < lines_.size()) out_ << '\n';
    }
    (void)tabWidth_;
}

}  // namespace vorex::cli
