// Test-only: the whole content of a file as bytes in a string (empty when it cannot be read).
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace cvtest {

inline std::string readFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace cvtest
