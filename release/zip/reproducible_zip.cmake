# Run by CPack once it has made the ZIP, before it copies it out to
# CPACK_PACKAGE_DIRECTORY; see reproducible_zip.py for why.
execute_process(COMMAND ${CPACK_REPRODUCIBLE_ZIP_COMMAND}
                        --sums ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-SHA256SUMS
                        ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE failed)
if(failed)
  # CPack would copy its own ZIP out regardless, which differs every time.
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR "The ZIP rewrite failed (${failed}), so no ZIP is made")
endif()
