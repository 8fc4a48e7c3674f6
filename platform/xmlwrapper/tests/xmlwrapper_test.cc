/*
 * Exercises the XML wrapper through its C interface: a handle is initialised, given a table of
 * element paths with handlers and a table of namespaces, then fed whole documents. The handlers
 * get an opaque user pointer, through which they record what reached them, and the tests compare
 * that record and the return codes with what they expect. Several documents are read in turn on
 * one handle, so the cases also show that nothing carries over from one to the next.
 */
#include "xmlwrapper/xmlwrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Every handler call is recorded as (which entry, text).
using Calls = std::vector<std::pair<std::string, std::string>>;

// The text comes with its length and a terminating NUL; OnLook relies on the NUL alone and ignores
// the length.
int OnA(void* user, const char* text, int len) {
  EXPECT_EQ(text[len], '\0');
  static_cast<Calls*>(user)->emplace_back("a", std::string(text, static_cast<size_t>(len)));
  return 0;
}
int OnB(void* user, const char* text, int len) {
  static_cast<Calls*>(user)->emplace_back("b", std::string(text, static_cast<size_t>(len)));
  return 0;
}

// The prefixes belong to the paths in the handler tables; a document may bind other prefixes to
// the same URIs. The null pair ends the table.
const TXmlWrapperNamespaceMap kNamespaces[] = {
    {"x", "urn:test:outer"},
    {"y", "urn:test:inner"},
    {nullptr, nullptr},
};
// A path names each step from the document's root, so A counts only as the urn:test:inner A inside
// Head and Root of urn:test:outer.
const TXmlWrapperTreeMap kElements[] = {
    {"x:Root/x:Head/y:A", OnA},
    {"x:Root/y:Body/y:B", OnB},
    {nullptr, nullptr},
};

class XmlWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TXmlWrapperInitOptions init{XMLWRAPPER_VERSION};
    ASSERT_EQ(XmlWrapper_Initial(&handle_, &init), 0);
    ASSERT_EQ(XmlWrapper_SetHandler(handle_, kElements, kNamespaces), 0);
  }
  void TearDown() override {
    EXPECT_EQ(XmlWrapper_Release(&handle_), 0);
    EXPECT_EQ(handle_, nullptr);
  }
  // The recorder travels as the user pointer, so OnA and OnB must cast it back to exactly Calls.
  int Read(const std::string& doc, Calls* calls) {
    return XmlWrapper_ReadBuf_UsrDefFunc(doc.c_str(), handle_, calls);
  }
  HANDLE_XMLWRAPPER handle_ = nullptr;
};

TEST_F(XmlWrapperTest, MatchesByNamespaceWhateverThePrefix) {
  struct Case { const char* name; const char* doc; Calls want; };
  // In the case with text in pieces, the entity, the CDATA section and the character reference
  // decode to &, <c> and A; y:Z is left out, and the newline and d after it still belong to the
  // same single call.
  const Case cases[] = {
      {"table prefixes",
       "<x:Root xmlns:x='urn:test:outer' xmlns:y='urn:test:inner'><x:Head><y:A>one</y:A></x:Head>"
       "<y:Body><y:B>two</y:B></y:Body></x:Root>",
       {{"a", "one"}, {"b", "two"}}},
      {"other prefixes and a default namespace",
       "<Root xmlns='urn:test:outer' xmlns:q='urn:test:inner'><Head><q:A>one</q:A></Head>"
       "<q:Body><B xmlns='urn:test:inner'>two</B></q:Body></Root>",
       {{"a", "one"}, {"b", "two"}}},
      {"same local names in another namespace do not match",
       "<x:Root xmlns:x='urn:test:outer'><x:Head><x:A>one</x:A></x:Head></x:Root>", {}},
      {"a path that does not start at the root does not match",
       "<x:Wrap xmlns:x='urn:test:outer' xmlns:y='urn:test:inner'><x:Root><x:Head><y:A>1</y:A>"
       "</x:Head></x:Root></x:Wrap>",
       {}},
      {"text in pieces arrives whole, child text is not the element's",
       "<x:Root xmlns:x='urn:test:outer' xmlns:y='urn:test:inner'><x:Head><y:A>a&amp;b"
       "<![CDATA[<c>]]>&#x41;<y:Z>not</y:Z>\nd</y:A></x:Head></x:Root>",
       {{"a", "a&b<c>A\nd"}}},
      {"empty and repeated elements",
       "<x:Root xmlns:x='urn:test:outer' xmlns:y='urn:test:inner'><x:Head><y:A/><y:A>2</y:A>"
       "</x:Head></x:Root>",
       {{"a", ""}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    EXPECT_EQ(Read(c.doc, &calls), 0);
    // Order counts too, and an empty list means no handler ran although the read returned 0: an
    // element without a match is no error.
    EXPECT_EQ(calls, c.want);
    EXPECT_EQ(XmlWrapper_Reset(handle_), 0);
  }
}

TEST_F(XmlWrapperTest, RefusesBadDocumentsAndRecoversAfterThem) {
  const char* kGood =
      "<x:Root xmlns:x='urn:test:outer' xmlns:y='urn:test:inner'><x:Head><y:A>ok</y:A></x:Head></x:Root>";
  struct Case { const char* name; const char* doc; };
  // In the entity expansion case a holds 10 characters, b 8 times that and c 8 times b, so the
  // four references would grow to 4 * 640 = 2560 characters. The last case has no entities at all:
  // a document type declaration alone is enough to be refused.
  const Case cases[] = {
      {"empty", ""},
      {"unclosed", "<x:Root xmlns:x='urn:test:outer'><x:Head>"},
      {"undeclared prefix", "<p:Root/>"},
      {"trailing garbage", "<a/><b/>"},
      {"entity expansion",
       "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>"
       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;'>]><r>&c;&c;&c;&c;</r>"},
      {"external entity",
       "<!DOCTYPE r [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><r>&e;</r>"},
      {"bare doctype", "<!DOCTYPE r><r/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    EXPECT_NE(Read(c.doc, &calls), 0);
    // No reset in between: the next document still reads.
    Calls good;
    EXPECT_EQ(Read(kGood, &good), 0);
    EXPECT_EQ(good, (Calls{{"a", "ok"}}));
    EXPECT_EQ(XmlWrapper_Reset(handle_), 0);
  }
}

TEST(XmlWrapperSetupTest, RefusesUnknownPrefixesAndVersions) {
  HANDLE_XMLWRAPPER h = nullptr;
  TXmlWrapperInitOptions wrong{0x01000000u};
  EXPECT_NE(XmlWrapper_Initial(&h, &wrong), 0);
  TXmlWrapperInitOptions init{XMLWRAPPER_VERSION};
  ASSERT_EQ(XmlWrapper_Initial(&h, &init), 0);
  // z has no entry in kNamespaces, so the table is refused when it is set, before any document is
  // read.
  const TXmlWrapperTreeMap unknown[] = {{"x:Root/z:A", OnA}, {nullptr, nullptr}};
  EXPECT_NE(XmlWrapper_SetHandler(h, unknown, kNamespaces), 0);
  EXPECT_EQ(XmlWrapper_Release(&h), 0);
  EXPECT_EQ(XmlWrapper_Release(&h), 0);  // already released: ignored
}

}  // namespace

namespace {

// What a handler saw of its element's namespaces and attributes.
struct Seen {
  // Handlers receive just the user pointer, while the lookups need the handle, so it has to travel
  // in here.
  HANDLE_XMLWRAPPER handle = nullptr;
  std::vector<std::string> lines;
};

// Makes a null result printable and keeps it apart from an empty string.
std::string Or(const char* text) { return text != nullptr ? text : "(none)"; }

// A null prefix asks for the default namespace. The lookups must happen inside the call, since
// they answer for the current element and return null once the read is over.
int OnLook(void* user, const char* text, int) {
  Seen* s = static_cast<Seen*>(user);
  s->lines.push_back(std::string(text) + " p=" + Or(XmlWrapper_LookupNamespace(s->handle, "p")) +
                     " default=" + Or(XmlWrapper_LookupNamespace(s->handle, nullptr)) +
                     " Mode=" + Or(XmlWrapper_GetAttribute(s->handle, "Mode")));
  return 0;
}

TEST(XmlWrapperScopeTest, AHandlerSeesTheNamespacesAndAttributesOfItsElement) {
  HANDLE_XMLWRAPPER h = nullptr;
  TXmlWrapperInitOptions init{XMLWRAPPER_VERSION};
  ASSERT_EQ(XmlWrapper_Initial(&h, &init), 0);
  const TXmlWrapperTreeMap elements[] = {{"x:Root/x:V", OnLook}, {nullptr, nullptr}};
  ASSERT_EQ(XmlWrapper_SetHandler(h, elements, kNamespaces), 0);
  struct Case { const char* name; const char* doc; std::vector<std::string> want; };
  // In the second case the first V sees its own p, urn:p:2, and the default urn:d; the next V is
  // back to the root's urn:p:1 and no default. In the last case xmlns='' takes V out of its
  // namespace, so the path does not match and no line is recorded, even though x is bound on V
  // itself.
  const Case cases[] = {
      {"declared on the root",
       "<x:Root xmlns:x='urn:test:outer' xmlns:p='urn:p:1'><x:V Mode='m'>a</x:V></x:Root>",
       {"a p=urn:p:1 default=(none) Mode=m"}},
      {"redeclared on the element, then out of scope again",
       "<x:Root xmlns:x='urn:test:outer' xmlns:p='urn:p:1'><x:V xmlns:p='urn:p:2' xmlns='urn:d'>a</x:V>"
       "<x:V>b</x:V></x:Root>",
       {"a p=urn:p:2 default=urn:d Mode=(none)", "b p=urn:p:1 default=(none) Mode=(none)"}},
      {"declared on a child only is not in scope",
       "<x:Root xmlns:x='urn:test:outer'><x:V>a<c xmlns:p='urn:p:3'/></x:V></x:Root>",
       {"a p=(none) default=(none) Mode=(none)"}},
      {"a qualified attribute is not a plain one",
       "<x:Root xmlns:x='urn:test:outer'><x:V x:Mode='q'>a</x:V></x:Root>",
       {"a p=(none) default=(none) Mode=(none)"}},
      {"a default namespace undeclared again",
       "<Root xmlns='urn:test:outer'><V xmlns:x='urn:test:outer' xmlns=''>a</V></Root>",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    seen.handle = h;
    EXPECT_EQ(XmlWrapper_ReadBuf_UsrDefFunc(c.doc, h, &seen), 0);
    EXPECT_EQ(seen.lines, c.want);
  }
  // Outside a handler there is no element to ask about.
  EXPECT_EQ(XmlWrapper_LookupNamespace(h, "x"), nullptr);
  EXPECT_EQ(XmlWrapper_GetAttribute(h, "Mode"), nullptr);
  EXPECT_EQ(XmlWrapper_Release(&h), 0);
}

}  // namespace
