-- The master database of a gateway installation. KVTMB lists the companies;
-- MB003 names the database that holds a company's data (on the embedded
-- database: the file <MB003>.db beside this one).
CREATE TABLE KVTMB (
  MB001 varchar(10) NOT NULL PRIMARY KEY,  -- company code
  MB002 varchar(60) NOT NULL,              -- company name
  MB003 varchar(30) NOT NULL,              -- database name
  MB004 varchar(20),                       -- short name
  MB005 varchar(80),                       -- address
  MB006 varchar(20),                       -- telephone
  MB007 varchar(3),                        -- currency
  MB008 datetime,                          -- created
  MB009 varchar(1) DEFAULT 'Y'             -- in use (Y/N)
);
