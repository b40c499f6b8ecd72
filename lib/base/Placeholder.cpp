// Placeholder: the support library.
