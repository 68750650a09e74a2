// CV_Internal_PackageManager: reads a firmware package (.FFP plain, .DFP enciphered), checks its
// CRCs and version, and hands out the data of one entry found by its exact name.
#pragma once
#include <cstdint>

class CV_Internal_PackageManager {
public:
    CV_Internal_PackageManager();
    ~CV_Internal_PackageManager();
    CV_Internal_PackageManager(const CV_Internal_PackageManager&) = delete;
    CV_Internal_PackageManager& operator=(const CV_Internal_PackageManager&) = delete;

    // 0 when the package is accepted; every refusal throws CV_Exception.
    int loadPackage(const char* path);
    // 0: *data is a new array of *length bytes (caller delete[]s it); 0x10004 no such entry;
    // 0x10005 no memory. A null name throws CV_Exception.
    uint32_t GetFileEntryByName(const char* name, uint8_t** data, uint32_t* length);
    void createLicenseRecord(const uint8_t* raw, uint32_t size);

    // Fields are the reader's own (see package_manager.cpp).
};
