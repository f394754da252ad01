#pragma once

// Pictures the simulator answers a preview request with when no file was given for a job: a small
// page with a coloured band that shows the job's number, encoded as a BMP file (24 bits per pixel,
// bottom-up rows) or as a PNG file (8-bit RGB, stored deflate blocks), so both formats a server
// may send can be seen without a picture file at hand.

#include <cstdint>
#include <vector>

enum TSimPictureFormat
{
    spfBmp,
    spfPng
};

inline constexpr int SimPictureWidth = 170;
inline constexpr int SimPictureHeight = 240;

struct TSimPicture
{
    int Width = 0;
    int Height = 0;
    // Width * Height pixels, row by row from the top, three bytes each: red, green, blue.
    std::vector<std::uint8_t> Rgb;
};

// The page drawn for APrintJobID; the band's colour and the number change with the id.
TSimPicture DrawJobPicture(std::int32_t APrintJobID);

std::vector<std::uint8_t> EncodeBmp(const TSimPicture& APicture);
std::vector<std::uint8_t> EncodePng(const TSimPicture& APicture);

// DrawJobPicture, encoded.
std::vector<std::uint8_t> JobPreview(std::int32_t APrintJobID, TSimPictureFormat AFormat);

// The file starts like a BMP or a PNG file.
bool IsPreviewPicture(const std::vector<std::uint8_t>& ABytes);
