// Stands in for a folder without sources so that its library target exists.
