# The column types of the demo's SQL sources that PostgreSQL spells otherwise
# (the sources are written for SQL Server and SQLite).
s/\([ (]\)datetime\b/\1timestamp/g
