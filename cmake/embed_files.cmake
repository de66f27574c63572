# Writes OUTPUT, a C++ source that holds the files FILES as byte arrays, in
# the table that web_files.h declares. Each entry of FILES (separated by
# commas) is NAME=PATH: the name the file is served by, and where it is.
# Run as: cmake -DOUTPUT=... -DFILES=index.html=/src/index.html,... -P embed_files.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry ${FILES})
  string(FIND "${entry}" "=" equals)
  string(SUBSTRING "${entry}" 0 ${equals} name)
  math(EXPR from "${equals} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_files.cmake from collector/web/ (and what npm put in its\n"
  "// node_modules): edit those files.\n#include \"web_files.h\"\n\nnamespace {\n${arrays}}  // namespace\n\n"
  "const WebFile kWebFiles[] = {\n${table}};\nconst size_t kWebFileCount = ${index};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
