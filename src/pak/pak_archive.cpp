#include "pak/pak_archive.h"

#include "naming/image_names.h"
#include "pak/reader.h"
#include "pak/writer.h"

#include <string>

namespace pakrend::pak {

Error extract_archive(int archive, int directory, bool rename_images, Io& io)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    Writer writer(directory, reader.device(), reader.inode(), io);
    std::string renamed;
    for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        std::string_view name = entry.name;
        if (rename_images) {
            renamed = naming::disambiguate_image_name(name);
            name = renamed;
        }
        if (Error error = writer.write(name, archive, entry.offset, entry.size))
            return error;
    }
    return success();
}

} // namespace pakrend::pak
