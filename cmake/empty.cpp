// libKalvor.so.1 is made of the static layers linked whole; this unit only gives the target a source.
