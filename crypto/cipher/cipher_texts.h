// Texts of the plain exceptions (class Exception, not EKqError) that the
// symmetric ciphers raise. They are the library's resource strings and are
// used exactly as they stand; a "%s"/"%d" is filled by the raiser.
#pragma once

namespace tavrin {

// Formatted with the class name, the smallest and the largest key in bytes.
inline constexpr const char* SInvalidKeySize =
    "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes";
// Formatted with the class name.
inline constexpr const char* SNotInitialized = "%s is not initialized. Set Key first";
inline constexpr const char* SInvalidIV = "Invalid Initialization Vector";
inline constexpr const char* SGCMCannotBeUsed =
    "GCM supports only symmetric block ciphers whose block size is 128 bits";
inline constexpr const char* SGCMModeMustBeUsed = "GCM mode must be used";
inline constexpr const char* SInvalidEncData = "Encrypted data is corrupt";
inline constexpr const char* SInvalidLength = "Invalid message length";
inline constexpr const char* SInvalidInputArgs = "Invalid input arguments";

}  // namespace tavrin
