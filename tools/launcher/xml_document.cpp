#include "tools/launcher/xml_document.h"

// Placeholder until the reader lands.
struct CXmlDocument::Impl {
    std::string result;
    std::string error;
};

size_t MbCharLength(const unsigned char* p) { return (*p >= 0x81 && *p <= 0xFE) ? 2 : 1; }
CXmlDocument::CXmlDocument() : m_impl(new Impl) {}
CXmlDocument::~CXmlDocument() { delete m_impl; }
bool CXmlDocument::LoadFile(const char*) { return false; }
bool CXmlDocument::LoadText(const char*, size_t) { return false; }
bool CXmlDocument::ParseDocument() { return false; }
bool CXmlDocument::IsWellFormed() const { return false; }
const std::string& CXmlDocument::ResultText() const { return m_impl->result; }
const std::string& CXmlDocument::ErrorText() const { return m_impl->error; }
void CXmlDocument::SetOptions(uint32_t) {}
bool CXmlDocument::FindElement(const char*) { return false; }
bool CXmlDocument::FindChildElement(const char*) { return false; }
bool CXmlDocument::EnterElement() { return false; }
bool CXmlDocument::LeaveElement() { return false; }
void CXmlDocument::ResetPos() {}
std::string CXmlDocument::ElementInnerText() const { return {}; }
std::string CXmlDocument::ElementText() const { return {}; }
std::string CXmlDocument::ChildElementText() const { return {}; }
std::string CXmlDocument::AttributeValue(const char*) const { return {}; }
bool CXmlDocument::ElementRange(size_t*, size_t*) const { return false; }
std::string CXmlDocument::DecodeEntities(const char* text, size_t length) { return std::string(text, length); }
