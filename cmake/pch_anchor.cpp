// An empty source for the targets made only of precompiled headers or of other targets' objects.
