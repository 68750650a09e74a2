// CV_Exception: the drive library's exception value, thrown by value by the constructors of
// CV_SATA and CV_DriveIO and by the package reader; its message never exceeds 512 characters.
#pragma once

class CV_Exception {
public:
    static constexpr int MessageCapacity = 512;

    // Copies at most 512 characters of `message` (null is taken as empty).
    explicit CV_Exception(const char* message);

    // Formats `format` (a text with one %d, e.g. "CV_SATA:: %d :: ERROR: ...") with `site`,
    // cut to 512 characters.
    static CV_Exception atSite(const char* format, int site);

    const char* what() const { return Message; }

    char Message[MessageCapacity + 1];
};
