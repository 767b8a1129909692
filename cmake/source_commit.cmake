# Sets source_commit to the full commit that the source is, for the texts
# and the self-test that name it, and source_commit_date to its committer's
# day (YYYY-MM-DD, UTC) for the manual page: in a tree that `git archive`
# made, the ones that it stamped into source-commit.txt (export-subst in
# .gitattributes); in a clone, git's HEAD's, and a new commit or checkout
# configures again; else empty, as in a copy without its history.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/source-commit.txt stamp LIMIT_COUNT 1)
set(source_commit "")
set(source_commit_time "")
find_package(Git QUIET)
function(source_git result)
  execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE failed ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    set(out "")
  endif()
  set(${result} "${out}" PARENT_SCOPE)
endfunction()

if(stamp MATCHES "^([0-9a-f]+) ([0-9]+)$")
  set(source_commit ${CMAKE_MATCH_1})
  set(source_commit_time ${CMAKE_MATCH_2})
elseif(GIT_FOUND)
  source_git(top rev-parse --show-toplevel)
  # A tree inside another project's work tree is not a clone of this one.
  if(top)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" own_top)
  endif()
  if(top AND top STREQUAL own_top)
    source_git(source_commit rev-parse --verify -q HEAD)
    source_git(source_commit_time log -1 --format=%ct HEAD)
    # A commit rewrites the branch's file, or packed-refs; a checkout HEAD.
    source_git(branch symbolic-ref -q HEAD)
    set(paths --git-path HEAD --git-path packed-refs)
    if(branch)
      list(APPEND paths --git-path ${branch})
    endif()
    source_git(watched rev-parse ${paths})
    string(REPLACE "\n" ";" watched "${watched}")
    foreach(file IN LISTS watched)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      if(EXISTS ${file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  endif()
endif()

# The commit's day: string(TIMESTAMP) tells the time that
# SOURCE_DATE_EPOCH names.
set(source_commit_date "")
if(source_commit_time)
  set(epoch_before "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${source_commit_time})
  string(TIMESTAMP source_commit_date "%Y-%m-%d" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${epoch_before}")
endif()

# The commit as the READMEs name it.
if(source_commit)
  set(source_commit_named "commit ${source_commit}")
else()
  set(source_commit_named "a source tree that named no commit")
endif()
