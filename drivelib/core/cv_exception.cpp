/*
 * Fills the fixed Message array of CV_Exception, either from a plain text or from a format with
 * one site number. The text is cut to fit and always terminated.
 */
#include "core/cv_exception.h"

#include <cstdio>
#include <cstring>

CV_Exception::CV_Exception(const char* message)
{
    std::memset(Message, 0, sizeof Message);
    if (message != nullptr) std::snprintf(Message, sizeof Message, "%s", message);
}

CV_Exception CV_Exception::atSite(const char* format, int site)
{
    char text[MessageCapacity + 1] = {};
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    // The caller's format must take exactly one int.
    std::snprintf(text, sizeof text, format, site);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return CV_Exception(text);
}
