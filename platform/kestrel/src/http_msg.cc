/*
 * Holds the small helpers behind requests and responses: header name order, response reset and
 * reason phrases.
 */
#include "kestrel/http_msg.h"

#include <strings.h>

namespace kestrel {

// Names differing only in case are equivalent, so headers["server"] finds an entry stored as
// "Server".
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void HttpResponseMsg::Reset() {
  status_code = 200;
  reason = "OK";
  headers.clear();
  body.clear();
}

const char* HttpMsgUtility::DefaultReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // A code missing above still gets a phrase, never null: 418 yields "Unknown".
    default: return "Unknown";
  }
}

// Changes only the status line's values; headers and body stay, so call Reset first to drop them.
void HttpMsgUtility::SetDefaultStatusCode(HttpResponseMsg& response, int code) {
  response.status_code = code;
  response.reason = DefaultReason(code);
}

}  // namespace kestrel
