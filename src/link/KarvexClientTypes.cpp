/*
 * Converts a packet header to and from its 16-byte cipher block, with the four fields stored
 * little-endian at offsets 0, 4, 8 and 12 in declaration order, so BlockToHeader(HeaderToBlock(h))
 * gives back h.
 */
#include "link/KarvexClientTypes.h"

#include "platform/ByteOrder.h"

TAESDataBlock HeaderToBlock(const TKarvexClientPacketHeader& AHeader)
{
    TAESDataBlock block{};
    StoreLittleEndian32(block.data() + 0, AHeader.Magic);
    StoreLittleEndian32(block.data() + 4, AHeader.Command);
    StoreLittleEndian32(block.data() + 8, AHeader.Size);
    StoreLittleEndian32(block.data() + 12, AHeader.HeaderSize);
    return block;
}

TKarvexClientPacketHeader BlockToHeader(const TAESDataBlock& ABlock)
{
    return {LoadLittleEndian32(ABlock.data() + 0), LoadLittleEndian32(ABlock.data() + 4),
            LoadLittleEndian32(ABlock.data() + 8), LoadLittleEndian32(ABlock.data() + 12)};
}
