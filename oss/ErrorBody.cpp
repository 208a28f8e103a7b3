#include "ErrorBody.h"

#include <cstdlib>

namespace oss {

namespace {

void appendUtf8(std::string &out, unsigned long codePoint)
{
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string unescape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (semicolon == std::string::npos || semicolon - i > 10) {
            out.push_back(text[i]);
            continue;
        }
        const std::string entity = text.substr(i + 1, semicolon - i - 1);
        if (entity == "amp")
            out.push_back('&');
        else if (entity == "lt")
            out.push_back('<');
        else if (entity == "gt")
            out.push_back('>');
        else if (entity == "quot")
            out.push_back('"');
        else if (entity == "apos")
            out.push_back('\'');
        else if (entity.size() > 1 && entity[0] == '#')
            appendUtf8(out,
                entity[1] == 'x' ? std::strtoul(entity.c_str() + 2, nullptr, 16)
                                 : std::strtoul(entity.c_str() + 1, nullptr, 10));
        else
            out += "&" + entity + ";";
        i = semicolon;
    }
    return out;
}

// The text of the first <name>...</name> inside element; CDATA sections are taken as they are.
bool elementText(const std::string &element, const std::string &name, std::string &text)
{
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const auto start = element.find(open);
    if (start == std::string::npos)
        return false;
    const auto begin = start + open.size();
    const auto end = element.find(close, begin);
    if (end == std::string::npos)
        return false;
    std::string raw = element.substr(begin, end - begin);
    if (raw.compare(0, 9, "<![CDATA[") == 0 && raw.size() >= 12 && raw.compare(raw.size() - 3, 3, "]]>") == 0)
        text = raw.substr(9, raw.size() - 12);
    else
        text = unescape(raw);
    return true;
}

} // namespace

ErrorBody ErrorBody::parse(const std::string &body)
{
    ErrorBody result;
    const auto start = body.find("<Error>");
    if (start == std::string::npos)
        return result;
    const auto end = body.find("</Error>", start);
    const std::string element = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!elementText(element, "Code", result.code) || result.code.empty())
        return result;
    elementText(element, "Message", result.message);
    elementText(element, "RequestId", result.requestId);
    result.valid = true;
    return result;
}

} // namespace oss
