// The web server's parameter CGI: lists and changes parameter groups through
// libparamgate.
//
//   GET  /cgi-bin/param.cgi?group=Network,Stream0   -> the listing, text/xml
//   POST /cgi-bin/param.cgi?group=Network           -> applies the body,
//                                                      answers the <Error> lines
//
// The library writes its <Error> lines to standard output while it applies a
// document, so that output is gathered in a temporary file and sent after the
// headers once the outcome is known.

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "paramgate.h"

namespace {

// In bytes: a CONTENT_LENGTH of 65536 is accepted, 65537 is refused before the buffer is sized.
const size_t kMaxBody = 65536;

// Writes a whole CGI response, with the blank line that ends the headers, so a request may call it
// once only.
void Reply(const char* status, const char* type, const std::string& body) {
  std::printf("Status: %s\r\nContent-Type: %s\r\nCache-Control: no-store\r\n\r\n%s", status, type,
              body.c_str());
  std::fflush(stdout);
}

// Returns 0 although the request is refused: main hands this on as its exit status, and the
// refusal travels in the Status header.
int Bad(const char* status, const std::string& why) {
  Reply(status, "text/plain", why + "\n");
  return 0;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a cut-off or non-hex escape, with out left partly filled. In "Network%2CStream0" the
// digits give 2 and 12, and 2 * 16 + 12 = 44 is the comma.
bool UrlDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const char c = static_cast<char>(hi * 16 + lo);
      // A NUL would end the group list early once main passes it on with c_str().
      if (c == '\0') return false;
      out->push_back(c);
      i += 2;
    } else {
      out->push_back(in[i] == '+' ? ' ' : in[i]);
    }
  }
  return true;
}

// The group list of "group=A,B[&_=N]"; the library itself ignores an "&_=" tail.
bool GroupList(const char* query, std::string* groups) {
  if (query == nullptr) return false;
  std::string q(query);
  const std::string key = "group=";
  // The group parameter has to come first: "_=1&group=A" is refused.
  if (q.compare(0, key.size(), key) != 0) return false;
  if (!UrlDecode(q.substr(key.size()), groups)) return false;
  // Searched after decoding; without a tail, find gives npos and substr takes the whole string.
  // Only the names before the tail are checked, while groups keeps the tail.
  const size_t tail = groups->find("&_=");
  const std::string names = groups->substr(0, tail);
  if (names.empty() || names.size() >= 256) return false;
  for (char c : names)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',')) return false;
  return true;
}

// Succeeds only once exactly CONTENT_LENGTH bytes are in; an end of input or a read error before
// that fails the request.
bool ReadBody(std::string* body) {
  const char* len = std::getenv("CONTENT_LENGTH");
  if (len == nullptr || *len == '\0') return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(len, &end, 10);
  if (*end != '\0' || n == 0 || n > kMaxBody) return false;
  body->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(STDIN_FILENO, &(*body)[got], n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Runs Set with standard output gathered; returns false on a parse error.
bool ApplyCaptured(void* gate, const std::string& xml, std::string* output, std::string* error) {
  // Empties both buffers first, or text written earlier would land in the temporary file.
  std::fflush(stdout);
  std::cout.flush();
  FILE* capture = std::tmpfile();
  if (capture == nullptr) {
    *error = "cannot create temporary file";
    return false;
  }
  // Keeps the real standard output open under a second descriptor, to be put back after Set.
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  bool ok = true;
  try {
    if (ParamGate_Set(gate, xml.c_str()) == PG_NOT_HANDLED) {
      ok = false;
      *error = "no known group";
    }
  } catch (const std::exception& e) {
    ok = false;
    *error = std::string("malformed document: ") + e.what();
  }
  // Text still in the stdio and iostream buffers has to reach the temporary file before standard
  // output points back at the web server.
  std::fflush(stdout);
  std::cout.flush();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The writes moved the file offset that both descriptors share, so reading has to go back to the
  // start.
  std::rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) output->append(buf, n);
  std::fclose(capture);
  return ok;
}

}  // namespace

int main() {
  const char* method = std::getenv("REQUEST_METHOD");
  std::string groups;
  if (method == nullptr) return Bad("400 Bad Request", "not a CGI request");
  if (!GroupList(std::getenv("QUERY_STRING"), &groups))
    return Bad("400 Bad Request", "expected ?group=NAME[,NAME...]");
  const bool get = std::strcmp(method, "GET") == 0;
  const bool post = std::strcmp(method, "POST") == 0;
  if (!get && !post) return Bad("405 Method Not Allowed", "GET or POST only");

  std::string body;
  // Read before the gate exists, so a bad body is refused with nothing to release.
  if (post && !ReadBody(&body)) return Bad("400 Bad Request", "expected an XML body of at most 65536 bytes");

  void* gate = nullptr;
  if (ParamGate_Create(&gate, groups.c_str()) != PG_OK || gate == nullptr)
    return Bad("500 Internal Server Error", "cannot create the parameter agent");

  if (get) {
    std::string listing;
    if (ParamGate_Get(gate, listing) != PG_OK) {
      ParamGate_Delete(&gate);
      return Bad("400 Bad Request", "no known group");
    }
    ParamGate_Delete(&gate);
    Reply("200 OK", "text/xml", listing);
    return 0;
  }

  std::string output, error;
  const bool ok = ApplyCaptured(gate, body, &output, &error);
  ParamGate_Delete(&gate);
  // Lines gathered before a failure are dropped; the client gets only the error.
  if (!ok) return Bad("400 Bad Request", error);
  Reply("200 OK", "text/plain", output);
  return 0;
}
