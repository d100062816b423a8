#pragma once

#include <string>

#include "engine/browser.h"

namespace cus_runner {

// The name of an engine network error code ("ERR_NAME_NOT_RESOLVED"), "UNKNOWN" for others.
std::string ErrorCodeName(int code);
// "data:<mime>;base64,<data in base64, URI-escaped>".
std::string MakeDataUri(const std::string& data, const std::string& mime_type);
// The script that shows `message` in an alert: the text as a script string literal that holds it
// exactly (line breaks included, which a literal cannot hold as they stand).
std::string AlertScript(const std::string& message);
// HTML-escapes &, <, > and the double quote, for outside text put into a page.
std::string EscapeHtml(const std::string& text);

inline void ShowAlert(const engine::BrowserRef& browser, const std::string& message) {
  if (browser) browser->ExecuteJavaScript(AlertScript(message), browser->GetURL(), 0);
}

}  // namespace cus_runner
