#pragma once

#include <string>
#include <string_view>

namespace velmo::net {

// Escapes text for HTML content and quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

}  // namespace velmo::net
