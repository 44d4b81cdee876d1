# Writes OUT in sha256sum's format ("<sum>  <name>" per line) for the FILES given.
set(text "")
foreach(file IN LISTS FILES)
  file(SHA256 ${file} sum)
  get_filename_component(name ${file} NAME)
  string(APPEND text "${sum}  ${name}\n")
endforeach()
file(WRITE ${OUT} "${text}")
