// Base64 decoding and the per-user data protection on arbitrary blobs, and the settings' reading
// of a stored tag password, which chains the two.
//
// The last input byte picks the mode (the data provider takes integers from the end):
//  0: the rest is text: Base64Decode and TryBase64Decode agree; whatever decodes encodes back to
//     the same text (the strict form has one spelling per byte string);
//  1: the rest is a blob for UnprotectForCurrentUser: rejected, or opened;
//  2: the rest is a stored tag password (UTF-8) for UnprotectTagPassword: never fails;
//  3: the rest is data protected here; then one byte of the blob is changed, and the changed
//     blob must be rejected while the unchanged one opens to the data, and a tag password made of
//     the data reads back through its stored form.

#include "FuzzSupport.h"
#include "platform/Base64.h"
#include "platform/ByteOrder.h"
#include "platform/DataProtection.h"
#include "platform/TextConv.h"
#include "settings/KarvexClientSettings.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

void CheckBase64(const std::string& AText)
{
    const auto decoded = TryBase64Decode(AText);
    try {
        const TBytes bytes = Base64Decode(AText);
        FUZZ_CHECK(decoded && *decoded == bytes, "the two decoders disagree");
    } catch (const EBase64Error&) {
        FUZZ_CHECK(!decoded, "Base64Decode refused what TryBase64Decode took");
    }
    if (decoded)
        FUZZ_CHECK(Base64Encode(*decoded) == AText, "decoded text does not encode back");
}

void CheckUnprotect(const TBytes& ABlob)
{
    try {
        (void)UnprotectForCurrentUser(ABlob);
    } catch (const EDataProtectionRejected&) {
    }
}

void CheckTampering(FuzzedDataProvider& AInput)
{
    const std::size_t position = AInput.ConsumeIntegral<std::size_t>();
    const std::uint8_t flip = AInput.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    const TBytes data = AInput.ConsumeRemainingBytes<std::uint8_t>();

    TBytes blob = ProtectForCurrentUser(data);
    FUZZ_CHECK(UnprotectForCurrentUser(blob) == data, "a protected blob does not open");
    blob[position % blob.size()] ^= flip;
    bool rejected = false;
    try {
        (void)UnprotectForCurrentUser(blob);
    } catch (const EDataProtectionRejected&) {
        rejected = true;
    }
    FUZZ_CHECK(rejected, "a changed blob was opened");

    const TSecretText password(LoadUtf16LE(data.data(), data.size() / 2));
    const std::u16string stored = TKarvexClientSettings::ProtectTagPassword(password);
    FUZZ_CHECK(TKarvexClientSettings::UnprotectTagPassword(stored) == password,
               "a stored tag password does not read back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFolder();
    // A master key for this run, so that blobs are opened and checked, not refused for want of
    // a key.
    (void)ProtectForCurrentUser(TBytes{1});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    FuzzedDataProvider input(AData, ASize);
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        CheckBase64(input.ConsumeRemainingBytesAsString());
        break;
    case 1:
        CheckUnprotect(input.ConsumeRemainingBytes<std::uint8_t>());
        break;
    case 2:
        (void)TKarvexClientSettings::UnprotectTagPassword(
            Utf8ToUtf16(input.ConsumeRemainingBytesAsString()));
        break;
    default:
        CheckTampering(input);
        break;
    }
    return 0;
}
