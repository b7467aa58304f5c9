/*
 * Checks that the HTML output class turns every piece of outside text, including the body, the
 * host, the message kind and its fields, and headers, into entities. It wraps each kind in a
 * halyard-output-* span and ends each line with "<br />". A default-constructed object writes to
 * descriptor 1.
 */
#include "Halyard/Output/Formatted/HTML.hpp"

#include <gtest/gtest.h>

#include "Halyard/Output/TestSupport.hpp"

using Halyard::Output;
using HTML = Halyard::Output::Formatted::HTML;
using halyard_test::Sink;

TEST(OutputFormattedHTML, EveryTextIsEscaped) {
  Sink sink;
  HTML output({.filehandle = sink.fd()});
  output.out("<b>&\"'</b>");
  output.error("x<y");
  output.out("a & b", {{"host", "<web1>"}});
  output.message("aud<it>", nlohmann::json{{"k", "<v>"}});
  // Lines of a message set are indented with four &nbsp; entities instead of a tab, and the set
  // ends with an empty "<br />" line.
  output.display_message_set("Log <1>", "warning: <x>");
  EXPECT_EQ(sink.text(),
            "&lt;b&gt;&amp;&quot;&#39;&lt;/b&gt;<br />\n"
            "<span class=\"halyard-output-error\">x&lt;y</span><br />\n"
            "<span class=\"halyard-output-remote\">a &amp; b</span><br />\n"
            "[aud&lt;it&gt;] k=&lt;v&gt;<br />\n"
            "<span class=\"halyard-output-header\">Log &lt;1&gt;</span><br />\n"
            "&nbsp;&nbsp;&nbsp;&nbsp;<span class=\"halyard-output-warn\">warning: &lt;x&gt;</span><br />\n"
            "<br />\n");
}

TEST(OutputFormattedHTML, ConstructibleWithoutArgumentsLikeTheOthers) {
  HTML output;
  EXPECT_EQ(output.filehandle(), 1);
  EXPECT_EQ(output.get_indent_level(), 0u);
  EXPECT_TRUE(output.last_message_had_newline());
}
