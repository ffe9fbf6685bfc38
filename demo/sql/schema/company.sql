-- The work shifts of a company database: PALNO holds one row per shift,
-- PALNP the working periods of each shift.
CREATE TABLE PALNO (
  NO001 varchar(4) NOT NULL PRIMARY KEY,  -- shift code
  NO002 varchar(20) NOT NULL,             -- shift name
  NO003 datetime,                         -- effective from
  NO004 numeric(5,2),                     -- working hours per day
  NO005 varchar(1) DEFAULT 'N',           -- ends after midnight (Y/N)
  NO006 int DEFAULT 0,                    -- minutes of grace for late arrival
  NO007 varchar(60),                      -- remark
  NO008 varchar(10),                      -- created by
  NO009 datetime                          -- created at
);

CREATE TABLE PALNP (
  NP001 varchar(4) NOT NULL REFERENCES PALNO (NO001),  -- shift code
  NP002 int NOT NULL,                     -- period number within the shift
  NP003 numeric(5,2),                     -- hours of the period
  NP004 text,                             -- description of the period
  NP005 varchar(5),                       -- start (hh:mm)
  NP006 varchar(5),                       -- end (hh:mm)
  NP007 int DEFAULT 0,                    -- break in minutes after the period
  PRIMARY KEY (NP001, NP002)
);
