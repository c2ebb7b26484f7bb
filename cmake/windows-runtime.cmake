# Windows builds: puts the DLLs that the programs load (libgcrypt and
# libgpg-error) beside the programs, so that they start under Wine and on
# Windows alike. A program that misses one exits before main with code 53.
get_filename_component(tdb_mingw_lib_dir ${GCRYPT_LIBRARY} DIRECTORY)
set(TDB_RUNTIME_DLLS ${tdb_mingw_lib_dir}/../bin/libgcrypt-20.dll
                     ${tdb_mingw_lib_dir}/../bin/libgpg-error-0.dll)
foreach(dll IN LISTS TDB_RUNTIME_DLLS)
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "${dll} is missing (Debian package libgcrypt-mingw-w64-dev)")
  endif()
endforeach()

# Copies the runtime DLLs into the build folder of the calling directory,
# where its programs are written.
function(tdb_copy_runtime_dlls)
  file(COPY ${TDB_RUNTIME_DLLS} DESTINATION ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
