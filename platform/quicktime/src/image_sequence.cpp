/*
 * Finds the run of digits that ends a file name's stem and counts it up in place, so that each
 * next() call names the following file of a numbered sequence.
 */
#include "quicktime/image_sequence.h"

#include <cctype>

namespace qt {

SequenceNames::SequenceNames(const std::string& firstPath) : path_(firstPath)
{
    size_t slash = path_.find_last_of('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path_.find_last_of('.');
    // A dot before the name's start belongs to a folder, so the name has no extension.
    size_t stemEnd = (dot == std::string::npos || dot < nameStart) ? path_.size() : dot;
    size_t digits = stemEnd;
    while (digits > nameStart && std::isdigit(static_cast<unsigned char>(path_[digits - 1])))
        --digits;
    numberAt_ = digits;
    // "img/shot007.png" gives numberAt_ 8 and width_ 3.
    width_ = stemEnd - digits;
    numbered_ = width_ > 0;
}

bool SequenceNames::next()
{
    if (!numbered_)
        return false;
    // Count up in place; a carry out of the leftmost digit widens the number (9 -> 10, 0999 ->
    // 1000 keeps its width).
    size_t i = numberAt_ + width_;
    while (i > numberAt_ && path_[i - 1] == '9')
        path_[--i] = '0';
    if (i > numberAt_) {
        ++path_[i - 1];
    } else {
        // All digits were nines and are now zeros, so a leading 1 is added.
        path_.insert(numberAt_, 1, '1');
        ++width_;
    }
    return true;
}

} // namespace qt
