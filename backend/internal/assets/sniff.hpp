#pragma once
// Content types of the embedded files.
#include <string_view>

namespace runbolt::assets {

// The type that the standard content-sniffing algorithm (WHATWG MIME Sniffing, "identifying a
// resource with an unknown MIME type", scripts allowed) finds in the first 512 bytes of data.
// Falls back to "text/plain; charset=utf-8" when there are no binary bytes (an empty file
// included), else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

// The Content-Type of the file `name` with the bytes `data`: by extension (.html, .js, .css,
// without regard to case), else sniffed from the bytes.
std::string_view ContentTypeFor(std::string_view name, std::string_view data);

}  // namespace runbolt::assets
