#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::net {

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a file-name extension given with its dot (".html"),
// compared without case; "" when the extension is not in the built-in table.
// The table is fixed so that answers do not depend on the host's mime files.
std::string_view TypeByExtension(std::string_view ext);

// Guesses a content type from the first bytes of a resource, after the
// usual browser rules: HTML and XML openings, PDF, PostScript, byte-order
// marks, common image, audio, video, font and archive signatures; otherwise
// "text/plain; charset=utf-8" when no binary bytes occur, else
// "application/octet-stream". Only the first kSniffLength bytes count.
std::string_view DetectContentType(std::string_view data);

}  // namespace velmo::net
